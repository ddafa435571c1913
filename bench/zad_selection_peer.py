#!/usr/bin/python3
"""SciPy + scikit-learn timings beside BM_ZadPlsSelect in bench/zad_selection_bench.cpp: the
same search written as a user would without the library, one thread. Ten operators applied
with correlate1d / detrend / gaussian_filter1d (zero padding), 200 x 1000 spectra, five
interleaved folds, PLSRegression(scale=False) at 1..15 components, the fold-averaged RMSE of
every (operator, component count), then a refit of the best pair on all rows.

- "grid": one fit per (operator, component count, fold), as a grid search does;
- "one fit per fold": one fit at 15 components per (operator, fold), every smaller count read
  from its rotations (x_rotations_[:, :k] @ y_loadings_[:, :k].T), the library's strategy.

Prints the median milliseconds of each.

    /usr/bin/python3 bench/zad_selection_peer.py [--repeats N]
"""
import argparse
import os

for _v in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_v] = "1"

import warnings  # noqa: E402

import numpy as np  # noqa: E402
from scipy.ndimage import correlate1d, gaussian_filter1d  # noqa: E402
from scipy.signal import detrend, savgol_coeffs  # noqa: E402
from sklearn.cross_decomposition import PLSRegression  # noqa: E402
from zad_operators_peer import median_ms  # noqa: E402

N, P, FOLDS, K = 200, 1000, 5, 15


def make_spectra(n, p, seed):
    """Six Gaussian bands with random intensities plus noise; y linear in the intensities."""
    rng = np.random.default_rng(seed)
    j = np.arange(p)
    centre = (0.1 + 0.15 * np.arange(6))[:, None] * p
    shapes = np.exp(-0.5 * ((j[None, :] - centre) / (0.05 * p)) ** 2)
    c = rng.random((n, 6))
    X = c @ shapes + 0.01 * (rng.random((n, p)) - 0.5)
    y = c @ (rng.random(6) - 0.5) + 0.01 * (rng.random(n) - 0.5)
    return X, y


def operators():
    sg = lambda w, m, d: (lambda X: correlate1d(X, savgol_coeffs(w, m, deriv=d, use="dot"), axis=1, mode="constant"))
    taps = lambda t: (lambda X: correlate1d(X, np.array(t), axis=1, mode="constant"))
    return [
        lambda X: X,
        sg(5, 2, 0),
        sg(11, 3, 0),
        sg(11, 2, 1),
        sg(15, 3, 2),
        lambda X: detrend(X, axis=1, type="constant"),
        lambda X: detrend(X, axis=1, type="linear"),
        taps([-0.5, 0.0, 0.5]),
        taps([1.0, -2.0, 1.0]),
        lambda X: gaussian_filter1d(X, 2.0, axis=1, mode="constant"),
    ]


def folds(n):
    ids = np.arange(n) % FOLDS
    return [(ids != f, ids == f) for f in range(FOLDS)]


def grid(X, y):
    best = (np.inf, None, None)
    for o, op in enumerate(operators()):
        Z = op(X)
        for k in range(1, K + 1):
            score = 0.0
            for tr, te in folds(len(y)):
                pred = PLSRegression(n_components=k, scale=False).fit(Z[tr], y[tr]).predict(Z[te]).ravel()
                score += np.sqrt(np.mean((pred - y[te]) ** 2))
            if score / FOLDS < best[0]:
                best = (score / FOLDS, o, k)
    return refit(X, y, best)


def one_fit_per_fold(X, y):
    best = (np.inf, None, None)
    for o, op in enumerate(operators()):
        Z = op(X)
        curve = np.zeros(K)
        for tr, te in folds(len(y)):
            m = PLSRegression(n_components=K, scale=False).fit(Z[tr], y[tr])
            zc = Z[te] - Z[tr].mean(axis=0)
            for k in range(1, K + 1):
                B = m.x_rotations_[:, :k] @ m.y_loadings_[:, :k].T
                pred = y[tr].mean() + (zc @ B).ravel()
                curve[k - 1] += np.sqrt(np.mean((pred - y[te]) ** 2))
        k = int(np.argmin(curve)) + 1
        if curve[k - 1] / FOLDS < best[0]:
            best = (curve[k - 1] / FOLDS, o, k)
    return refit(X, y, best)


def refit(X, y, best):
    _, o, k = best
    Z = operators()[o](X)
    return PLSRegression(n_components=k, scale=False).fit(Z, y).predict(Z)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    warnings.simplefilter("ignore")
    X, y = make_spectra(N, P, 20250114)
    for name, fn in (("grid", grid), ("one fit per fold", one_fit_per_fold)):
        print(f"ZAD-PLS search, {name:<17s} {median_ms(lambda: fn(X, y), args.repeats):9.1f} ms")


if __name__ == "__main__":
    main()
