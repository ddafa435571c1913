#!/usr/bin/python3
"""NumPy timings beside bench/zad_moments_bench.cpp: what a user does instead of
transforming moment statistics, forming the statistics of the transformed rows
(Xt = X @ M, Xt.T @ Xt, Xt.T @ y) from n = 1000 rows, one BLAS thread; and the dense
transform M.T @ xtx @ M itself. M is the 11-tap Savitzky-Golay smoother (SciPy). Prints the
median milliseconds of each.

    /usr/bin/python3 bench/zad_moments_peer.py [--repeats N]
"""
import argparse
import os
import sys

for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_v] = "1"

import numpy as np  # noqa: E402
from scipy.signal import savgol_filter  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zad_operators_peer import median_ms  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=20)
    args = ap.parse_args()
    rng = np.random.default_rng(20241003)
    n = 1000
    for p in (256, 1024):
        X = np.cumsum(rng.standard_normal((n, p)), axis=1)
        y = rng.standard_normal((n, 1))
        M = savgol_filter(np.eye(p), 11, 2, mode="constant", axis=1)

        def record():
            Xt = X @ M
            return Xt.sum(axis=0), Xt.T @ Xt, Xt.T @ y

        print(f"{'record from transformed rows p=%d' % p:<44s} {median_ms(record, args.repeats):8.2f} ms")
    for p in (48, 256):
        X = rng.standard_normal((n, p))
        xtx = X.T @ X
        M = savgol_filter(np.eye(p), 11, 2, mode="constant", axis=1)
        print(f"{'dense M.T @ xtx @ M p=%d' % p:<44s} {median_ms(lambda: M.T @ xtx @ M, args.repeats):8.2f} ms")


if __name__ == "__main__":
    main()
