#!/usr/bin/env python3
"""Peer timings for models_extended_variants_bench, on one thread and at the same sizes.

    /usr/bin/python3 bench/models_extended_variants_peers.py [--repeats N]

- scikit-learn PLSRegression(10, scale=False, tol=1e-12) with five targets on 500 x 2000
  (beside BM_CpplsWeightForm, the same PLS2 with X deflation);
- numpy.linalg.solve(Xs^T Xs + 1e-6 I, Xs^T Xt) on 200 x 1000 centred spectra (beside
  BM_DirectStandardization).
Prints the median of each.
"""
import argparse

# Thread limits, the data and the timing loop of the extended-PLS peers (same directory).
from models_extended_pls_peers import median_seconds, spectra  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.cross_decomposition import PLSRegression  # noqa: E402


def direct_standardization(Xs, Xt):
    ms, mt = Xs.mean(0), Xt.mean(0)
    Xsc, Xtc = Xs - ms, Xt - mt
    F = np.linalg.solve(Xsc.T @ Xsc + 1e-6 * np.eye(Xs.shape[1]), Xsc.T @ Xtc)
    return F, mt - ms @ F


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()

    X, Y = spectra(500, 2000, 5, 31)
    t = median_seconds(lambda: PLSRegression(10, scale=False, tol=1e-12).fit(X, Y), args.repeats)
    print(f"PLSRegression(10, scale=False, tol=1e-12) 500x2000, 5 targets  {t * 1e3:9.1f} ms")

    Xs, _ = spectra(200, 1000, 1, 34)
    Xt = 0.9 * Xs + 0.1 * np.concatenate([Xs[:, 1:], Xs[:, -1:]], axis=1) + 0.01
    t = median_seconds(lambda: direct_standardization(Xs, Xt), args.repeats)
    print(f"numpy DS solve 200x1000                                   {t * 1e3:9.1f} ms")


if __name__ == "__main__":
    main()
