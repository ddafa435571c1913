#!/usr/bin/env python3
"""Peer timing for bench/optimizer_finetune_bench.cpp, one BLAS thread: scikit-learn's
GridSearchCV(PLSRegression(scale=True)) over n_components 1..20 with KFold(10) (contiguous
folds, no shuffling), scored by RMSE, without refit, on 500 x 2000 spectra of the bench's
shape (six broad bands with random intensities plus noise, y linear in the intensities).

Run: /usr/bin/python3 bench/optimizer_finetune_peer.py [--repeats N]
"""
import argparse
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.cross_decomposition import PLSRegression  # noqa: E402
from sklearn.model_selection import GridSearchCV, KFold  # noqa: E402

N, P, FOLDS, KMAX = 500, 2000, 10, 20


def spectra(n, p, rng):
    """Six broad bands with random intensities plus noise, y linear in the intensities."""
    j = np.arange(p)
    centre = (0.1 + 0.15 * np.arange(6))[:, None] * p
    shapes = np.exp(-0.5 * ((j[None, :] - centre) / (0.05 * p)) ** 2)
    c = rng.random((n, 6))
    X = c @ shapes + 0.01 * (rng.random((n, p)) - 0.5)
    y = c @ (rng.random(6) - 0.5) + 0.01 * (rng.random(n) - 0.5)
    return X, y


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    X, y = spectra(N, P, np.random.default_rng(11))
    search = GridSearchCV(PLSRegression(scale=True), {"n_components": list(range(1, KMAX + 1))},
                          cv=KFold(FOLDS), scoring="neg_root_mean_squared_error", n_jobs=1, refit=False)
    times = []
    for _ in range(args.repeats):
        t0 = time.perf_counter()
        search.fit(X, y)
        times.append(time.perf_counter() - t0)
    print("GridSearchCV(PLSRegression) 1..%d components, %d folds, %d x %d: %.1f ms (median of %d), best %d"
          % (KMAX, FOLDS, N, P, 1e3 * statistics.median(times), args.repeats,
             search.best_params_["n_components"]))


if __name__ == "__main__":
    main()
