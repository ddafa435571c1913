#!/usr/bin/env python3
"""Peer timing for bench/zad_robust_hpo_bench.cpp: the robust hyper-parameter search done by
hand, one BLAS thread, n_jobs=1. For each of the 31 chains of the wide preset bank, X' is
the chain's SciPy filters applied to X, first operator first (apply_operator of
tests/fixtures/gen_zad_moments.py), then
cross_val_score(est, X', y, cv=KFold(5), scoring='neg_root_mean_squared_error') for
Ridge(alpha) over 1e-4, 1e-2, 1, 100 and PLSRegression(k, scale=False) over 2, 4, 8, 12
(248 candidates), then the refit of the best. Prints the median wall and CPU seconds of the
whole search, and of each head alone.

Run: /usr/bin/python3 bench/zad_robust_hpo_peer.py [--repeats N]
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
from sklearn.model_selection import KFold, cross_val_score  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
from gen_zad_moments import BANK, apply_operator  # noqa: E402
from sweep_cv_peer import spectra  # noqa: E402

PENALTIES = [1e-4, 1e-2, 1.0, 100.0]
COUNTS = [2, 4, 8, 12]


def search(X, y, heads):
    best = None
    for chain in BANK:
        Xt = X
        for kind, params in chain:
            Xt = np.ascontiguousarray(apply_operator(kind, params, Xt))
        estimators = []
        if heads & 1:
            estimators += [Ridge(alpha=lam) for lam in PENALTIES]
        if heads & 2:
            estimators += [PLSRegression(n_components=k, scale=False) for k in COUNTS]
        for est in estimators:
            score = -np.mean(cross_val_score(est, Xt, y, cv=KFold(5), scoring="neg_root_mean_squared_error", n_jobs=1))
            if best is None or score < best[0]:
                best = (score, est, Xt)
    best[1].fit(best[2], y)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    X, y = spectra(200, 512, np.random.default_rng(23))
    for heads, label in [(3, "both heads"), (1, "Ridge"), (2, "PLS")]:
        wall, cpu = [], []
        for _ in range(args.repeats):
            t0, c0 = time.perf_counter(), time.process_time()
            search(X, y, heads)
            wall.append(time.perf_counter() - t0)
            cpu.append(time.process_time() - c0)
        print("robust HPO by hand n=200 p=512 wide bank, %s: %.2f s (CPU %.2f s)"
              % (label, statistics.median(wall), statistics.median(cpu)))


if __name__ == "__main__":
    main()
