#!/usr/bin/env python3
"""Peer timings for bench/zad_sweep_bench.cpp: the ZAD chain sweep done by hand, one BLAS
thread, n_jobs=1. For each of the 31 chains of the wide preset bank, X' = X M (M built
from the SciPy filters as in tests/fixtures/gen_zad_moments.py), then the two grid searches
of bench/sweep_cv_peer.py on X' (Ridge behind a StandardScaler over ten penalties, PLS
counts 1 .. 20, five contiguous folds, refit of the best). Prints the seconds of the whole
loop and per chain.

Run: /usr/bin/python3 bench/zad_sweep_peer.py [--repeats N] [--chains C]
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
from sklearn.model_selection import GridSearchCV, PredefinedSplit  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
from gen_zad_moments import BANK, operator_matrix  # noqa: E402
from sweep_cv_peer import spectra  # noqa: E402


def chain_matrix(chain, p):
    M = np.eye(p)
    for kind, params in chain:
        M = M @ operator_matrix(kind, params, p)
    return M


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--chains", type=int, default=len(BANK))
    args = ap.parse_args()
    rng = np.random.default_rng(17)
    alphas = np.logspace(-3, 3, 10)
    chains = BANK[: args.chains]
    for n, p in [(1000, 256), (1500, 256), (100, 1024)]:
        X, y = spectra(n, p, rng)
        folds = PredefinedSplit(np.arange(n) * 5 // n)
        matrices = [chain_matrix(chain, p) for chain in chains]

        def search():
            for M in matrices:
                Xt = X @ M
                GridSearchCV(make_pipeline(StandardScaler(), Ridge()), {"ridge__alpha": alphas}, cv=folds,
                             scoring="neg_root_mean_squared_error", n_jobs=1).fit(Xt, y)
                GridSearchCV(PLSRegression(scale=True), {"n_components": list(range(1, 21))}, cv=folds,
                             scoring="neg_root_mean_squared_error", n_jobs=1).fit(Xt, y)

        # One pass already takes tens of seconds: no warm-up run.
        times = []
        for _ in range(args.repeats):
            t0 = time.perf_counter()
            search()
            times.append(time.perf_counter() - t0)
        t = statistics.median(times)
        print("ZAD sweep by hand n=%d p=%d, %d chains: %.2f s (%.3f s per chain)" % (n, p, len(chains), t,
                                                                                    t / len(chains)))


if __name__ == "__main__":
    main()
