#!/usr/bin/env python3
"""Peer timing for models_multiblock_bench, on one thread and at the same sizes.

    /usr/bin/python3 bench/models_multiblock_peer.py [--repeats N]

Beside BM_MbPls/500/2000/1/10/1 (the block-scaled route): scikit-learn
PLSRegression(n_components=10, scale=False) on the block-scaled 500 x 2000 matrix (four
blocks of 500 columns, autoscaled with ddof=1 and weighted 1/sqrt(500)), the fit alone
and with the scaling and the in-sample prediction that the MB-PLS call also does.
Beside BM_SoPls/500/2000/1/1/10 (one block: PLS regression with in-sample predictions):
PLSRegression(10, scale=False) on the raw 500 x 2000 matrix, fit and in-sample predict.
The NIPALS route, O2PLS, SO-PLS on several blocks, ROSA and OnPLS have no packaged peer.
Prints the median of each.
"""
import argparse
import os

for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[_v] = "1"

import numpy as np  # noqa: E402
from sklearn.cross_decomposition import PLSRegression  # noqa: E402

from models_extended_pls_peers import median_seconds, spectra  # noqa: E402  spectra and timing as there


def block_scale(X, widths):
    sd = X.std(0, ddof=1)
    sd = np.where(np.isfinite(sd) & (sd != 0), sd, 1.0)
    weight = np.concatenate([np.full(w, 1 / np.sqrt(w)) for w in widths])
    return (X - X.mean(0)) / sd * weight


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeats", type=int, default=7)
    args = ap.parse_args()

    X, Y = spectra(500, 2000, 1, 31)
    y = Y[:, 0]
    widths = (500, 500, 500, 500)
    Xs = block_scale(X, widths)
    t = median_seconds(lambda: PLSRegression(10, scale=False).fit(Xs, y), args.repeats)
    print(f"PLSRegression(10, scale=False) on block-scaled 500x2000, fit          {t * 1e3:8.1f} ms")

    def whole():
        Z = block_scale(X, widths)
        PLSRegression(10, scale=False).fit(Z, y).predict(Z)

    t = median_seconds(whole, args.repeats)
    print(f"block scaling + PLSRegression(10, scale=False) fit + in-sample predict {t * 1e3:8.1f} ms")

    X, Y = spectra(500, 2000, 1, 33)
    y = Y[:, 0]
    t = median_seconds(lambda: PLSRegression(10, scale=False).fit(X, y).predict(X), args.repeats)
    print(f"PLSRegression(10, scale=False) on raw 500x2000, fit + in-sample predict {t * 1e3:8.1f} ms")


if __name__ == "__main__":
    main()
