#!/usr/bin/env python3
"""Peer timings for bench/zad_operator_pls_stack_bench.cpp: the ZAD operator-PLS stack done
as a scikit-learn loop, one BLAS thread, n_jobs=1. Each chain of the bank transforms X once
(X' = X M, M from the SciPy filters as in tests/fixtures/gen_zad_moments.py); then for every
spec (count k in {2, 4, 8}, alpha in {0.1, 1, 10}) and each of five contiguous folds, every
chain's training rows go through StandardScaler and PLSRegression(n_components=k,
scale=False), the scores of all chains side by side feed Ridge(alpha), and the held-out
rows are predicted; the best spec is refitted on all rows. n = 200, p = 512, the compact
(12 chains) and the wide (31 chains) bank.

Run: /usr/bin/python3 bench/zad_operator_pls_stack_peer.py [--repeats N]
"""
import argparse
import os
import sys

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.cross_decomposition import PLSRegression  # noqa: E402
from sklearn.linear_model import Ridge  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
from gen_zad_moments import BANK, operator_matrix  # noqa: E402
from sweep_cv_peer import spectra  # noqa: E402

COUNTS = [2, 4, 8]
ALPHAS = [0.1, 1.0, 10.0]


def chain_matrix(chain, p):
    M = np.eye(p)
    for kind, params in chain:
        M = M @ operator_matrix(kind, params, p)
    return M


def fit_stack(blocks, y, train, k, alpha):
    views = []
    features = []
    for Xt in blocks:
        scaler = StandardScaler().fit(Xt[train])
        pls = PLSRegression(n_components=k, scale=False).fit(scaler.transform(Xt[train]), y[train])
        views.append((scaler, pls))
        features.append(pls.transform(scaler.transform(Xt[train])))
    return views, Ridge(alpha=alpha).fit(np.hstack(features), y[train])


def predict(views, ridge, blocks, rows):
    return ridge.predict(np.hstack([pls.transform(scaler.transform(Xt[rows]))
                                    for (scaler, pls), Xt in zip(views, blocks)]))


def search(X, y, chains, folds):
    p = X.shape[1]
    blocks = [X @ chain_matrix(chain, p) for chain in chains]
    best, best_spec = np.inf, None
    for k in COUNTS:
        for alpha in ALPHAS:
            rmse = []
            for f in range(folds.max() + 1):
                test, train = folds == f, folds != f
                views, ridge = fit_stack(blocks, y, train, k, alpha)
                rmse.append(np.sqrt(np.mean((y[test] - predict(views, ridge, blocks, test)) ** 2)))
            if np.mean(rmse) < best:
                best, best_spec = np.mean(rmse), (k, alpha)
    everything = np.ones(len(y), dtype=bool)
    return fit_stack(blocks, y, everything, *best_spec)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    rng = np.random.default_rng(23)
    n, p = 200, 512
    X, y = spectra(n, p, rng)
    folds = np.arange(n) * 5 // n
    for profile, n_chains in [(0, 12), (1, 31)]:
        chains = BANK[:n_chains]
        times = []
        for _ in range(args.repeats):
            t0 = time.perf_counter()
            search(X, y, chains, folds)
            times.append(time.perf_counter() - t0)
        print("ZAD operator-PLS stack by hand n=%d p=%d profile %d (%d chains): %.3f s"
              % (n, p, profile, n_chains, statistics.median(times)))


if __name__ == "__main__":
    main()
