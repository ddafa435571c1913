#!/usr/bin/env python3
"""Peer timings for models_extended_pls_bench, on one thread and at the same sizes.

    /usr/bin/python3 bench/models_extended_pls_peers.py [--repeats N] [--no-r]

- scikit-learn PLSRegression(20, scale=False) on 500 x 2000, one target, and
  PLSRegression(10, scale=False) with five targets (beside BM_SimplsKernel);
- R pls plsr(y ~ X, 15, method = "simpls", validation = "LOO") on 200 x 1000 (beside
  BM_LeaveOneOutPress), timed inside R;
- scikit-learn Ridge(alpha=1) on 500 x 2000 and 2000 x 1000 (beside BM_Ridge).
Prints the median of each.
"""
import argparse
import os
import statistics
import subprocess
import time

for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[_v] = "1"

import numpy as np  # noqa: E402
from sklearn.cross_decomposition import PLSRegression  # noqa: E402
from sklearn.linear_model import Ridge  # noqa: E402


def spectra(n, p, q, seed):
    """Six broad bands with random intensities plus noise; targets linear in the intensities."""
    rng = np.random.default_rng(seed)
    j = np.arange(p)
    centre = (0.1 + 0.15 * np.arange(6))[:, None] * p
    shapes = np.exp(-0.5 * ((j[None, :] - centre) / (0.05 * p)) ** 2)
    c = rng.random((n, 6))
    X = c @ shapes + 0.01 * (rng.random((n, p)) - 0.5)
    Y = c @ (rng.random((6, q)) - 0.5) + 0.01 * (rng.random((n, q)) - 0.5)
    return X, Y


def median_seconds(fn, repeats):
    fn()
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


R_LOO = """
suppressMessages(library(pls))
set.seed(22)
n <- 200; p <- 1000
X <- matrix(runif(n * 6), n) %*% matrix(runif(6 * p), 6) + 0.01 * matrix(runif(n * p) - 0.5, n)
y <- X %*% runif(p) + 0.01 * (runif(n) - 0.5)
d <- data.frame(y = y, X = I(X))
ts <- replicate(REPEATS, system.time(plsr(y ~ X, 15, data = d, method = "simpls", validation = "LOO"))[["elapsed"]])
cat(median(ts), "\\n")
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--no-r", action="store_true")
    args = ap.parse_args()

    X, Y = spectra(500, 2000, 5, 21)
    y = Y[:, 0]
    t = median_seconds(lambda: PLSRegression(20, scale=False).fit(X, y), args.repeats)
    print(f"PLSRegression(20, scale=False) 500x2000, 1 target   {t * 1e3:9.1f} ms")
    t = median_seconds(lambda: PLSRegression(10, scale=False).fit(X, Y), args.repeats)
    print(f"PLSRegression(10, scale=False) 500x2000, 5 targets  {t * 1e3:9.1f} ms")
    for n, p in ((500, 2000), (2000, 1000)):
        X, Y = spectra(n, p, 1, 23)
        t = median_seconds(lambda: Ridge(alpha=1.0).fit(X, Y[:, 0]), args.repeats)
        print(f"Ridge(alpha=1) {n}x{p}                          {t * 1e3:9.1f} ms")
    if not args.no_r:
        out = subprocess.run(["Rscript", "-e", R_LOO.replace("REPEATS", str(max(1, args.repeats // 2)))], capture_output=True, text=True)
        if out.returncode == 0:
            print(f"R plsr LOO, 15 components, 200x1000              {float(out.stdout) * 1e3:9.1f} ms")
        else:
            print("R plsr LOO: failed:", out.stderr[-300:])


if __name__ == "__main__":
    main()
