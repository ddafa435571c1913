#!/usr/bin/env python3
"""Peer timings for bench/zad_calibration_bench.cpp, one BLAS thread.

- The calibration's fold loop by hand: n = 150, p = 700 (the bench's spectra shape), five
  interleaved folds, branches none / SNV / MSC against the training mean spectrum, centring by
  the training means, the ten chains of the bench as SciPy filters (correlate1d with
  savgol_coeffs(..., use="dot") and mode="constant", finite differences as the kernels
  [-0.5, 0, 0.5] and [1, -2, 1], scipy.signal.detrend), and one scikit-learn
  Ridge(alpha * T, fit_intercept=False) fit and prediction per penalty (50 relative penalties
  1e-6 .. 1, T the total variance of X). "one pair" is the same loop over a single
  (branch, chain) pair per fold, the work of the fast mode after its screen.
- The encodings: scikit-learn PCA(svd_solver="full") on every standardised window (64 columns,
  8 directions, overlap 0.5) with the codes of the training rows, and NMF(solver="cd", 8
  factors, at most 200 sweeps, tol 1e-4, init="nndsvda") with its training codes.

Run: /usr/bin/python3 bench/zad_calibration_peer.py [--repeats N]
"""
import argparse
import os

os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import statistics  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
from scipy.ndimage import correlate1d  # noqa: E402
from scipy.signal import detrend, savgol_coeffs  # noqa: E402
from sklearn.decomposition import NMF, PCA  # noqa: E402
from sklearn.linear_model import Ridge  # noqa: E402

N, P, FOLDS = 150, 700, 5


def spectra(n, p, rng):
    """Six broad bands with random intensities plus noise, y linear in the intensities."""
    j = np.arange(p)
    centre = (0.1 + 0.15 * np.arange(6))[:, None] * p
    shapes = np.exp(-0.5 * ((j[None, :] - centre) / (0.05 * p)) ** 2)
    c = rng.random((n, 6))
    X = c @ shapes + 0.01 * (rng.random((n, p)) - 0.5)
    y = c @ (rng.random(6) - 0.5) + 0.01 * (rng.random(n) - 0.5)
    return X, y


def kernel(taps):
    return lambda Z: correlate1d(Z, taps, axis=1, mode="constant")


def sg(w, m, d=0):
    return kernel(savgol_coeffs(w, m, deriv=d, use="dot"))


def lin_detrend(Z):
    return detrend(Z, axis=1, type="linear")


CHAINS = [[lambda Z: Z], [lin_detrend], [sg(11, 2)], [sg(11, 2, 1)], [sg(15, 3, 2)],
          [kernel(np.array([-0.5, 0.0, 0.5]))], [kernel(np.array([1.0, -2.0, 1.0]))],
          [sg(7, 2), lin_detrend], [sg(11, 2, 1), lin_detrend], [sg(21, 3), sg(7, 2, 1)]]


def branch(X, kind, ref):
    if kind == 0:
        return X
    m = X.mean(axis=1, keepdims=True)
    if kind == 1:
        s = X.std(axis=1, keepdims=True)
        return (X - m) / np.where(s < 1e-12, 1.0, s)
    rc = ref - ref.mean()
    b = ((X - m) @ rc) / (rc @ rc)
    a = m[:, 0] - b * ref.mean()
    return (X - a[:, None]) / b[:, None]


def calibration_loop(X, y, alphas, pairs):
    T = ((X - X.mean(axis=0)) ** 2).sum() / X.shape[0]
    folds = np.arange(X.shape[0]) % FOLDS
    scores = np.zeros((3, len(CHAINS), len(alphas)))
    for f in range(FOLDS):
        tr, te = folds != f, folds == f
        ybar = y[tr].mean()
        yc = y[tr] - ybar
        ref = X[tr].mean(axis=0)
        for b in range(3):
            Btr, Bte = branch(X[tr], b, ref), branch(X[te], b, ref)
            mean = Btr.mean(axis=0)
            Btr, Bte = Btr - mean, Bte - mean
            for c, chain in enumerate(CHAINS):
                if pairs is not None and (b, c) not in pairs:
                    continue
                Ztr, Zte = Btr, Bte
                for op in chain:
                    Ztr, Zte = op(Ztr), op(Zte)
                for j, a in enumerate(alphas):
                    model = Ridge(alpha=a * T, fit_intercept=False).fit(Ztr, yc)
                    r = ybar + model.predict(Zte) - y[te]
                    scores[b, c, j] += np.sqrt(np.mean(r * r)) / FOLDS
    return scores


def windowed_pca(X):
    Xs = (X - X.mean(axis=0)) / np.maximum(1e-8, X.std(axis=0))
    starts = list(range(0, P - 64 + 1, 32))
    if starts[-1] != P - 64:
        starts.append(P - 64)
    return np.hstack([PCA(n_components=8, svd_solver="full").fit_transform(Xs[:, s:s + 64]) for s in starts])


def nmf(X):
    Xs = np.maximum(0.0, (X - X.min(axis=0)) / X.std())
    return NMF(n_components=8, init="nndsvda", solver="cd", tol=1e-4, max_iter=200).fit_transform(Xs)


def median_seconds(fn, repeats):
    fn()
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    warnings.filterwarnings("ignore")  # NMF reports reaching its sweep limit, as the bench's does
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    X, y = spectra(N, P, np.random.default_rng(23))
    alphas = np.logspace(-6, 0, 50)
    full = median_seconds(lambda: calibration_loop(X, y, alphas, None), args.repeats)
    print("calibration loop, 3 branches x 10 chains x 50 penalties: %.3f s" % full)
    one = median_seconds(lambda: calibration_loop(X, y, alphas, {(0, 1)}), args.repeats)
    print("calibration loop, one pair per fold: %.3f s" % one)
    print("windowed PCA fit + codes: %.2f ms" % (1e3 * median_seconds(lambda: windowed_pca(X), args.repeats)))
    print("NMF fit + codes: %.2f ms" % (1e3 * median_seconds(lambda: nmf(X), args.repeats)))


if __name__ == "__main__":
    main()
