#!/usr/bin/env python3
"""Peer timing for BM_Ds_Fit_200x1000 of bench/estimator_transfer_bench.cpp: the direct
standardization map of 200 x 1000 paired spectra by numpy.linalg.lstsq of the target on
[source, 1] (what the library's DS fit with an intercept and no ridge solves), on one thread:
the median of 7 runs, in wall-clock and in process CPU time (on a loaded machine compare CPU).

Run: /usr/bin/python3 bench/estimator_transfer_peer.py
"""
import os

for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_v] = "1"

import numpy as np  # noqa: E402

from estimator_fitted_peer import median_ms  # noqa: E402

ROWS, COLS = 200, 1000


def main():
    rng = np.random.default_rng(50)
    nm = np.linspace(0.0, 1.0, COLS)
    bands = np.exp(-0.5 * ((nm[None, :] - (0.1 + 0.15 * np.arange(6))[:, None]) / 0.05) ** 2)
    source = rng.random((ROWS, 6)) @ bands + 0.01 * (rng.random((ROWS, COLS)) - 0.5)
    shifted = np.concatenate([source[:, 1:], source[:, -1:]], axis=1)
    target = 1.05 * (0.8 * source + 0.2 * shifted) + 0.01
    design = np.column_stack([source, np.ones(ROWS)])

    wall, cpu = median_ms(lambda: np.linalg.lstsq(design, target, rcond=None))
    print(f"{'numpy lstsq 200 x 1000':28s} {wall:10.1f} ms wall {cpu:10.1f} ms CPU")


if __name__ == "__main__":
    main()
