#!/usr/bin/python3
"""SciPy + scikit-learn timing beside BM_ZadSuperblockRidge/block_mode:0 in
bench/zad_superblock_bench.cpp: the same superblock search written as a user would without
the library, one thread. Six operators applied with correlate1d / gaussian_filter1d (zero
padding) to 300 x 700 spectra, five interleaved folds; per fold the training blocks are set
side by side with numpy.hstack, centred and RMS-scaled (the validation rows with the training
means and scales), and scikit-learn Ridge(alpha) is fitted for each of ten penalties; the best
penalty by pooled out-of-fold RMSE is refitted on all rows.

Prints the median milliseconds.

    /usr/bin/python3 bench/zad_superblock_peer.py [--repeats N]
"""
import argparse
import os

for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_v] = "1"

import numpy as np  # noqa: E402
from scipy.ndimage import correlate1d, gaussian_filter1d  # noqa: E402
from scipy.signal import savgol_coeffs  # noqa: E402
from sklearn.linear_model import Ridge  # noqa: E402
from zad_operators_peer import median_ms  # noqa: E402
from zad_selection_peer import make_spectra  # noqa: E402

N, P, FOLDS = 300, 700, 5
ALPHAS = [1e-4, 3e-4, 1e-3, 3e-3, 1e-2, 3e-2, 0.1, 0.3, 1.0, 3.0]


def operators():
    sg = lambda w, m, d: (lambda X: correlate1d(X, savgol_coeffs(w, m, deriv=d, use="dot"), axis=1, mode="constant"))
    return [
        lambda X: X,
        sg(11, 2, 0),
        sg(15, 2, 1),
        sg(21, 3, 2),
        lambda X: correlate1d(X, np.array([-0.5, 0.0, 0.5]), axis=1, mode="constant"),
        lambda X: gaussian_filter1d(X, 2.0, axis=1, mode="constant"),
    ]


def design(X):
    S = np.hstack([op(X) for op in operators()])
    means = S.mean(axis=0)
    Sc = S - means
    scales = 1.0 / np.sqrt((Sc.reshape(len(X), -1, P) ** 2).mean(axis=(0, 2)))
    return means, np.repeat(scales, P), Sc * np.repeat(scales, P)


def superblock(X, y):
    ids = np.arange(len(y)) % FOLDS
    oof = np.zeros((len(ALPHAS), len(y)))
    for f in range(FOLDS):
        tr, va = ids != f, ids == f
        means, scales, S = design(X[tr])
        V = (np.hstack([op(X[va]) for op in operators()]) - means) * scales
        for a, alpha in enumerate(ALPHAS):
            oof[a, va] = Ridge(alpha=alpha).fit(S, y[tr]).predict(V)
    best = int(np.argmin(np.sqrt(np.mean((oof - y) ** 2, axis=1))))
    _, _, S = design(X)
    return Ridge(alpha=ALPHAS[best]).fit(S, y)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    X, y = make_spectra(N, P, 20250303)
    print("superblock Ridge, 6 operators, %dx%d, %d folds, %d alphas: %.1f ms"
          % (N, P, FOLDS, len(ALPHAS), median_ms(lambda: superblock(X, y), args.repeats)))


if __name__ == "__main__":
    main()
