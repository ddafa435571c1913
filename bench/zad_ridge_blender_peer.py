#!/usr/bin/env python3
"""Peer timing for bench/zad_ridge_blender_bench.cpp: the ZAD Ridge blender done by hand,
one BLAS thread, n_jobs=1. For each chain of the preset bank, X' is the chain's SciPy
filters applied to X, first operator first (apply_operator of
tests/fixtures/gen_zad_moments.py); for each penalty in 0.01, 1, 100,
cross_val_predict(make_pipeline(StandardScaler(), Ridge(alpha)), X', y, cv=KFold(5)) gives
the candidate's out-of-fold predictions and the same pipeline is refitted on all rows; the
candidate's coefficients fold back to raw spectra through the chain's operator matrix
(M from operator_matrix, the filters applied to the identity). The blend weights are 2000
projected-gradient steps on the simplex with the regularizer 1, as the library takes them.
n = 200, p = 512, the wide (31 chains) and the compact (12 chains) bank.

Run: /usr/bin/python3 bench/zad_ridge_blender_peer.py [--repeats N]
"""
import argparse
import os
import sys

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.linear_model import Ridge  # noqa: E402
from sklearn.model_selection import KFold, cross_val_predict  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
from gen_zad_moments import BANK, apply_operator, operator_matrix  # noqa: E402
from sweep_cv_peer import spectra  # noqa: E402

PENALTIES = [0.01, 1.0, 100.0]
REGULARIZER = 1.0


def project(v):
    s = np.sort(v)[::-1]
    css = np.cumsum(s)
    k = np.arange(1, len(v) + 1)
    positive = np.nonzero(s - (css - 1.0) / k > 0)[0]
    if positive.size == 0:
        return np.full(len(v), 1.0 / len(v))
    rho = positive[-1]
    w = np.maximum(v - (css[rho] - 1.0) / (rho + 1), 0.0)
    return w / w.sum()


def blend(Z, y, r):
    C = Z.shape[1]
    u = np.full(C, 1.0 / C)
    G, b = Z.T @ Z, Z.T @ y
    step = 1.0 / max(1e-12, np.linalg.norm(G) + r)
    w = u.copy()
    for _ in range(2000):
        nxt = project(w - step * (G @ w - b + r * (w - u)))
        change = np.abs(nxt - w).sum()
        w = nxt
        if change <= 1e-12:
            break
    return w


def fit(X, y, chains):
    p = X.shape[1]
    oof, coefs, intercepts = [], [], []
    for chain in chains:
        Xt = X
        M = np.eye(p)
        for kind, params in chain:
            Xt = np.ascontiguousarray(apply_operator(kind, params, Xt))
            M = M @ operator_matrix(kind, params, p)
        for lam in PENALTIES:
            est = make_pipeline(StandardScaler(), Ridge(alpha=lam))
            oof.append(cross_val_predict(est, Xt, y, cv=KFold(5), n_jobs=1))
            est.fit(Xt, y)
            scaler, ridge = est.steps[0][1], est.steps[1][1]
            b = ridge.coef_ / scaler.scale_
            coefs.append(M @ b)
            intercepts.append(ridge.intercept_ - scaler.mean_ @ b)
    w = blend(np.array(oof).T, y, REGULARIZER)
    return w @ np.array(coefs), w @ np.array(intercepts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    X, y = spectra(200, 512, np.random.default_rng(23))
    for profile, n_chains in [(1, 31), (0, 12)]:
        wall, cpu = [], []
        for _ in range(args.repeats):
            t0, c0 = time.perf_counter(), time.process_time()
            fit(X, y, BANK[:n_chains])
            wall.append(time.perf_counter() - t0)
            cpu.append(time.process_time() - c0)
        print("ZAD Ridge blender by hand n=200 p=512 profile %d (%d chains, %d candidates): %.3f s (CPU %.3f s)"
              % (profile, n_chains, n_chains * len(PENALTIES), statistics.median(wall), statistics.median(cpu)))


if __name__ == "__main__":
    main()
