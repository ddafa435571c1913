#!/usr/bin/python3
"""NumPy and scikit-learn timings beside bench/single_fit_selection_bench.cpp, one thread:
- SPA, n = 200, p = 2000, top_k 20: PLSRegression(10, scale=True) for the start, then per
  step the basis rebuilt by modified Gram-Schmidt and every candidate column reduced
  against it at once (a vectorised NumPy rewrite);
- T2-PLS, n = 200, p = 500, ten alphas: PLSRegression(10) weights, numpy.cov and inv for
  T2, scipy.stats.beta.ppf for the limits, cross_val_predict with 5 contiguous folds per
  alpha (the replay of tests/fixtures/gen_single_fit_selection_refs.py);
- the randomization test, n = 100, p = 500, 200 permutations: a loop of PLSRegression(5)
  fits on permuted y (the same replay).
The data and the timer are interval_selection_peer.py's. Prints the median seconds of each.

    /usr/bin/python3 bench/single_fit_selection_peer.py [--repeats N]
"""
import argparse
import math
import os
import sys

for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_v] = "1"

import numpy as np  # noqa: E402
from sklearn.model_selection import KFold  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
import gen_single_fit_selection_refs as replay  # noqa: E402
from interval_selection_peer import median_s, spectra  # noqa: E402

replay.require = lambda cond, what: None  # timing only: never stop on a near tie


def spa(X, y, k, top_k):
    n, p = X.shape
    scores = replay.coefficient_scores(X, y, k)
    Z = X - X.sum(axis=0) / n
    sd = np.sqrt((Z ** 2).sum(axis=0) / (n - 1))
    sd[~(sd > replay.EPS)] = 1.0
    Z = Z / sd
    selected = [int(np.argmax(scores))]
    norms = [scores[selected[0]]]
    while len(selected) < top_k:
        basis = []
        for s in selected:
            v = Z[:, s].copy()
            for b in basis:
                v -= (b @ v) * b
            nv = math.sqrt(float(v @ v))
            if nv > replay.EPS:
                basis.append(v / nv)
        candidates = np.setdiff1d(np.arange(p), selected)
        V = Z[:, candidates].copy()
        for b in basis:
            V -= np.outer(b, b @ V)
        cn = np.sqrt((V * V).sum(axis=0))
        w = int(np.argmax(cn))
        selected.append(int(candidates[w]))
        norms.append(cn[w])
    return selected, norms


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    Xs, ys = spectra(200, 2000, 31)
    Xt, yt = spectra(200, 500, 32)
    Xr, yr = spectra(100, 500, 33)
    folds = list(KFold(n_splits=5).split(Xt))
    alphas = [0.001, 0.005, 0.01, 0.02, 0.05, 0.1, 0.15, 0.2, 0.3, 0.5]
    cases = [
        ("SPA n 200 p 2000 top_k 20", lambda: spa(Xs, ys, 10, 20)),
        ("T2 n 200 p 500 10 alphas", lambda: replay.t2_replay(Xt, yt, 10, alphas, 10, folds)),
        ("randomization n 100 p 500 N 200", lambda: replay.randomization(Xr, yr, 5, 200, 7, 0.05)),
    ]
    for name, fn in cases:
        print(f"{name:<34s} {median_s(fn, args.repeats):8.3f} s", flush=True)


if __name__ == "__main__":
    main()
