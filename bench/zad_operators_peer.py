#!/usr/bin/python3
"""SciPy timings beside bench/zad_operators_bench.cpp: the filters a user would pick
instead of the ZAD Savitzky-Golay derivative and Gaussian operators, on the same sizes, one
thread, zero padding (mode='constant'). Prints the median milliseconds of each.

    /usr/bin/python3 bench/zad_operators_peer.py [--repeats N]
"""
import argparse
import os

for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_v] = "1"

import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from scipy.ndimage import gaussian_filter1d  # noqa: E402
from scipy.signal import savgol_filter  # noqa: E402


def median_ms(fn, repeats):
    fn()
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return 1e3 * statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=20)
    args = ap.parse_args()
    rng = np.random.default_rng(20240917)
    X = np.cumsum(rng.standard_normal((1000, 2048)), axis=1)
    cases = [
        ("savgol_filter 11/2/d1 1000x2048", lambda: savgol_filter(X, 11, 2, deriv=1, mode="constant", axis=1)),
        ("gaussian_filter1d sigma 2 1000x2048", lambda: gaussian_filter1d(X, 2.0, axis=1, mode="constant")),
    ]
    for name, fn in cases:
        print(f"{name:<40s} {median_ms(fn, args.repeats):8.2f} ms")


if __name__ == "__main__":
    main()
