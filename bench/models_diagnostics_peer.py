#!/usr/bin/env python3
"""Peer timings for models_diagnostics_bench, on one thread and at the same sizes.

    /usr/bin/python3 bench/models_diagnostics_peer.py [--repeats N]

- NumPy formulas for Q, Hotelling T2 (stored score variances) and DModX of 10000 x 1000
  rows against a 10-component PLSRegression(scale=False) fitted on 500 rows (beside
  BM_PlsDiagnostics), and Q alone (beside BM_PlsQResiduals).
Prints the median of each.
"""
import argparse

# Thread limits, the data and the timing loop of the extended-PLS peers (same directory).
from models_extended_pls_peers import median_seconds, spectra  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.cross_decomposition import PLSRegression  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()

    train, y = spectra(500, 1000, 1, 72)
    X, _ = spectra(10000, 1000, 1, 71)
    pls = PLSRegression(10, scale=False).fit(train, y)
    mean, R, P = pls._x_mean, pls.x_rotations_, pls.x_loadings_
    var = pls.x_scores_.var(0, ddof=1)
    d = X.shape[1] - R.shape[1]

    def q_residuals():
        Z = X - mean
        E = Z - (Z @ R) @ P.T
        return np.einsum("ij,ij->i", E, E)

    def all_three():
        Z = X - mean
        T = Z @ R
        t2 = (T * T / var).sum(1)
        E = Z - T @ P.T
        q = np.einsum("ij,ij->i", E, E)
        return t2, q, np.sqrt(q / d)

    t = median_seconds(all_three, args.repeats)
    print(f"numpy Q, T2 and DModX 10000x1000, 10 components  {t * 1e3:9.1f} ms")
    t = median_seconds(q_residuals, args.repeats)
    print(f"numpy Q 10000x1000, 10 components                {t * 1e3:9.1f} ms")


if __name__ == "__main__":
    main()
