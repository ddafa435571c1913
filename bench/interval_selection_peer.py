#!/usr/bin/python3
"""scikit-learn timings beside BM_Bve and BM_Bipls of bench/selection_bench.cpp: BVE
(n = 200, p = 60, 10 steps down from 60 columns) and biPLS (n = 200, p = 200 in 20
intervals of 10, down to one), each a plain Python replay over PLSRegression(10,
scale=True) and cross_val_predict with 5 contiguous folds, one thread. The replays are those of tests/fixtures/gen_interval_selection_refs.py, here
without its near-tie checks. Prints the median seconds of each.

    /usr/bin/python3 bench/interval_selection_peer.py [--repeats N]
"""
import argparse
import os
import sys

for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_v] = "1"

import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.model_selection import KFold  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
import gen_interval_selection_refs as replay  # noqa: E402

replay.GAP = -1.0  # timing only: never stop on a near tie


def spectra(n, p, seed):
    """Six Gaussian bands of random intensity plus noise; y linear in the intensities."""
    rng = np.random.default_rng(seed)
    j = np.arange(p)
    centres = (0.1 + 0.15 * np.arange(6)) * p
    shapes = np.exp(-0.5 * ((j[None, :] - centres[:, None]) / (0.05 * p)) ** 2)
    c = rng.random((n, 6))
    X = c @ shapes + 0.01 * (rng.random((n, p)) - 0.5)
    y = c @ (rng.random(6) - 0.5) + 0.01 * (rng.random(n) - 0.5)
    return X, y


def median_s(fn, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    X60, y60 = spectra(200, 60, 7)
    X200, y200 = spectra(200, 200, 8)
    folds = list(KFold(n_splits=5).split(X60))
    cases = [
        ("BVE n 200 p 60 steps 10", lambda: replay.bve(X60, y60, 10, 10, folds)),
        ("biPLS n 200 p 200 width 10", lambda: replay.bipls(X200, y200, 10, 10, 1, folds)),
    ]
    for name, fn in cases:
        print(f"{name:<32s} {median_s(fn, args.repeats):8.3f} s")


if __name__ == "__main__":
    main()
